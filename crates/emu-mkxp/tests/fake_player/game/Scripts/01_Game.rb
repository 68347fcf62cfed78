# The fixture game: a 64x48 screen with a white marker that the direction buttons move.
WIDTH = 64
HEIGHT = 48

def draw(x, y)
  Graphics.screen ||= Bitmap.new(WIDTH, HEIGHT)
  Graphics.screen.fill_rect(0, 0, WIDTH, HEIGHT, [0, 0, 64, 255])
  Graphics.screen.fill_rect(x, y, 4, 4, [255, 255, 255, 255])
end
