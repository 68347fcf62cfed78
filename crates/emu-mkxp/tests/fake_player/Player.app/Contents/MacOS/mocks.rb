# The parts of mkxp-z the bridge and the fixture games use, in plain Ruby.

class Reset < Exception; end

class Rect
  attr_accessor :x, :y, :width, :height
  def initialize(x, y, width, height)
    @x, @y, @width, @height = x, y, width, height
  end
end

# RGBA pixels in a binary string, as mkxp-z's raw data.
class Bitmap
  attr_reader :width, :height
  def initialize(width, height)
    @width, @height = width, height
    @data = ("\0\0\0\xFF".b) * (width * height)
    @disposed = false
  end
  def rect = Rect.new(0, 0, @width, @height)
  def dispose = (@disposed = true)
  def disposed? = @disposed
  def raw_data = @data.dup
  def pixels = @data
  def fill_rect(x, y, w, h, rgba)
    pixel = rgba.pack("C4")
    (y...[y + h, @height].min).each do |row|
      next if row < 0
      from = [x, 0].max
      to = [x + w, @width].min
      next if to <= from
      @data[(row * @width + from) * 4, (to - from) * 4] = pixel * (to - from)
    end
  end
  def get(x, y) = @data[(y * @width + x) * 4, 4].unpack("C4")
  def blt(x, y, source, rect, opacity = 255)
    rect.height.times do |j|
      rect.width.times do |i|
        tx, ty = x + i, y + j
        next if tx >= @width || ty >= @height
        s = source.get(rect.x + i, rect.y + j)
        d = get(tx, ty)
        mixed = (0..2).map { |k| (s[k] * opacity + d[k] * (255 - opacity)) / 255 }
        @data[(ty * @width + tx) * 4, 4] = (mixed + [255]).pack("C4")
      end
    end
  end
  def stretch_blt(dest, source, rect)
    dest.height.times do |j|
      dest.width.times do |i|
        s = source.get(rect.x + i * rect.width / dest.width, rect.y + j * rect.height / dest.height)
        @data[((dest.y + j) * @width + dest.x + i) * 4, 4] = s.pack("C4")
      end
    end
  end
end

module Graphics
  @frame_rate = 40
  @frames = 0
  @screen = nil
  class << self
    attr_reader :frames, :screen
    def screen=(bitmap)
      @screen = bitmap
    end
    def update = (@frames += 1)
    def freeze = (@frozen = true)
    def transition(duration = 8, filename = "", vague = 40)
      @frozen = false
      @transitions = (@transitions || []) << duration
    end
    def transitions = (@transitions || [])
    def snap_to_bitmap
      copy = Bitmap.new(@screen.width, @screen.height)
      copy.pixels.replace(@screen.pixels.dup)
      copy
    end
    def frame_rate = @frame_rate
    def frame_rate=(rate)
      @frame_rate = rate
    end
  end
end

module System
  @folder = ENV["KIVREL_FAKE_DATA"].to_s
  def self.data_directory = @folder
end
