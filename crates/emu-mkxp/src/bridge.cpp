/*
 * Holds the Ruby bridge script that the player loads before the game's scripts, exposed as SCRIPT.
 * The script connects to the address in KIVREL_LINK, sends the optional KIVREL_TOKEN, and on its
 * first frame sends a hello with the screen size, frame rate, process id and save folder. A
 * wrapped Graphics.update sends each drawn picture and then reads four-byte commands until a STEP
 * arrives. SAVE answers with a length-prefixed state, or NO_STATE and a reason. LOAD hands a
 * length-prefixed state to the game and raises Reset at the next STEP. A failed link ends the
 * player with status 0; an escaping script error writes its trace and ends it with status 1.
 */
#include "emu_mkxp/bridge.hpp"

namespace emu_mkxp::bridge {

namespace {
// The hello packs as a4vvvvVv: four magic bytes, then 16-bit little-endian version, width, height
// and frame rate (masked to 16 bits), a 32-bit pid and a 16-bit folder length, then the folder's
// bytes. A folder too long for 16 bits is sent empty. Every later picture has the hello's size and
// is stretched when the game's screen differs. Commands are a kind byte, a flags byte and 16-bit
// buttons, with bit i meaning BUTTONS[i]. Freeze and transition keep a snapshot, so a fade takes
// `duration` STEPs rather than running unpaced.
constexpr char TEXT[] = R"RUBY(# kivrel's bridge: links this hidden mkxp-z player to the emulator that started it.
# The emulator sends one command per frame (STEP with the held buttons, SAVE, LOAD); the bridge
# answers each frame with the screen's pixels and waits for the next STEP, so the emulator paces the
# game. Loaded first among the preload scripts, before the game's own.

module Kivrel
  VERSION = 3
  BUTTONS = %i[a b select start right left up down r l x y].freeze
  STEP = 0
  SAVE = 1
  LOAD = 2
  RESET = 1
  NO_STATE = 0xFFFF_FFFF
  MACOS = RUBY_PLATFORM.include?("darwin")
  WINDOWS = RUBY_PLATFORM.match?(/mingw|mswin/) ? true : false

  @link = nil
  @held = 0
  @size = nil
  @save_block = nil
  @load_block = nil
  @frozen = nil
  @loaded = false

  class << self
    # Whether the emulator holds the button (one of BUTTONS) in this frame.
    def pressed?(button)
      index = BUTTONS.index(button)
      !index.nil? && @held[index] == 1
    end

    # The block returns the game saved as a string, or raises with the reason it cannot be now.
    def on_save_state(&block)
      @save_block = block
    end

    # The block takes back a string the save block made; the game restarts at the next step.
    def on_load_state(&block)
      @load_block = block
    end

    def freeze(screen)
      @frozen.dispose if @frozen && !@frozen.disposed?
      @frozen = screen
    end

    def frozen?
      !@frozen.nil?
    end

    def thaw
      screen = @frozen
      @frozen = nil
      screen
    end

    # Loads Fiddle, also where only its compiled half is there.
    def fiddle
      begin
        require "fiddle"
      rescue LoadError
        require "fiddle.so"
      end
      Fiddle.define_singleton_method(:last_error=) { |_| } unless Fiddle.respond_to?(:last_error=)
      if WINDOWS
        %i[win32_last_error= win32_last_socket_error=].each do |name|
          Fiddle.define_singleton_method(name) { |_| } unless Fiddle.respond_to?(name)
        end
      end
      Fiddle
    end

    def connect
      require "socket"
      address = ENV.fetch("KIVREL_LINK")
      if address.start_with?("tcp:")
        host, _, port = address[4..].rpartition(":")
        link = TCPSocket.new(host, Integer(port))
        link.setsockopt(Socket::IPPROTO_TCP, Socket::TCP_NODELAY, 1)
      else
        link = UNIXSocket.new(address)
      end
      link.binmode
      link.sync = true
      token = ENV.delete("KIVREL_TOKEN")
      link.write(token) if token
      begin
        link.setsockopt(Socket::SOL_SOCKET, Socket::SO_SNDBUF, 4 << 20)
      rescue SystemCallError
        # a smaller buffer only makes a picture go in more pieces
      end
      @link = link
      @held = 0
      link
    end

    # One frame on the link: the picture, then commands until a STEP lets the game go on.
    def frame(screen)
      screen = @frozen if @frozen
      unless @size
        @size = [screen.width, screen.height]
        folder = save_folder
        hello = ["KVRL", VERSION, screen.width, screen.height, Graphics.frame_rate.to_i & 0xFFFF,
                 Process.pid, folder.bytesize].pack("a4vvvvVv") + folder
        @link.write(hello)
      end
      send_screen(screen)
      Role.frame if MACOS
      loop do
        kind, flags, buttons = read(4).unpack("CCv")
        case kind
        when STEP
          @held = buttons
          return if flags & RESET == 0 && !@loaded
          @loaded = false
          freeze(nil)
          raise Reset
        when SAVE
          send_state
        when LOAD
          state = read(read(4).unpack1("V"))
          @load_block&.call(state)
          @loaded = true
        end
      end
    rescue SystemCallError, IOError
      exit!(0)
    end

    # Writes the error's trace, oldest call first, and its one-line summary; ends the player.
    def crash(error)
      trace = error.backtrace || []
      trace.reverse_each { |entry| $stderr.write("  from #{entry}\n") }
      $stderr.write("#{error.class}: #{error.message} (#{trace.first})\n")
      $stderr.flush
      exit!(1)
    end

    private

    def save_folder
      folder = System.data_directory.to_s.b
      folder.bytesize < 0x10000 ? folder : "".b
    rescue StandardError, ScriptError
      "".b
    end

    def read(size)
      data = @link.read(size)
      exit!(0) if data.nil? || data.bytesize < size
      data
    end

    def send_state
      if @save_block
        begin
          state = @save_block.call.to_s.b
          @link.write([state.bytesize].pack("V") + state)
          return
        rescue StandardError, ScriptError => error
          reason = error.message
        end
      else
        reason = "this game has no save states"
      end
      reason = reason.to_s.b
      @link.write([NO_STATE, reason.bytesize].pack("VV") + reason)
    end

    def send_screen(screen)
      width, height = @size
      if screen.width == width && screen.height == height
        data = screen.raw_data
        @link.write(data)
        data.clear
      else
        picture = Bitmap.new(width, height)
        picture.stretch_blt(picture.rect, screen, screen.rect)
        data = picture.raw_data
        @link.write(data)
        data.clear
        picture.dispose
      end
    end
  end

  # macOS: the hidden player takes the emulator's scheduling role, so Game Mode does not treat it
  # as a background game while the emulator plays full screen.
  module Role
    PRIO_DARWIN_ROLE = 6
    SOL_LOCAL = 0
    LOCAL_PEERPID = 2
    EVERY = 8

    class << self
      def follow(link)
        @emulator = link.getsockopt(SOL_LOCAL, LOCAL_PEERPID).int
        fiddle = Kivrel.fiddle
        own = fiddle::Handle::DEFAULT
        @get = fiddle::Function.new(own["getpriority"], [fiddle::TYPE_INT, fiddle::TYPE_INT], fiddle::TYPE_INT)
        @set = fiddle::Function.new(own["setpriority"], [fiddle::TYPE_INT, fiddle::TYPE_INT, fiddle::TYPE_INT],
                                    fiddle::TYPE_INT)
        @count = 0
        update
      rescue StandardError, ScriptError => error
        @get = nil
        $stderr.write("[kivrel] the player cannot follow kivrel's priority: #{error.message}\n")
      end

      def frame
        return unless @get
        @count += 1
        update if (@count % EVERY).zero?
      end

      def update
        role = @get.call(PRIO_DARWIN_ROLE, @emulator)
        return if role < 0 # the emulator has gone
        @set.call(PRIO_DARWIN_ROLE, 0, role) if @get.call(PRIO_DARWIN_ROLE, 0) != role
      end
    end
  end

  # Windows: the game's thread is kept from being throttled in the background.
  module Throttling
    THREAD_PRIORITY_ABOVE_NORMAL = 1
    THREAD_POWER_THROTTLING = 3
    UNTHROTTLED = [1, 1, 0].pack("L3")

    def self.lift
      f = Kivrel.fiddle
      kernel = f.dlopen("kernel32")
      winmm = f.dlopen("winmm")
      current = f::Function.new(kernel["GetCurrentThread"], [], f::TYPE_VOIDP)
      priority = f::Function.new(kernel["SetThreadPriority"], [f::TYPE_VOIDP, f::TYPE_INT], f::TYPE_INT)
      information = f::Function.new(kernel["SetThreadInformation"],
                                    [f::TYPE_VOIDP, f::TYPE_INT, f::TYPE_VOIDP, f::TYPE_INT], f::TYPE_INT)
      period = f::Function.new(winmm["timeBeginPeriod"], [f::TYPE_INT], f::TYPE_INT)
      thread = current.call
      priority.call(thread, THREAD_PRIORITY_ABOVE_NORMAL)
      information.call(thread, THREAD_POWER_THROTTLING, UNTHROTTLED, UNTHROTTLED.bytesize)
      period.call(1)
    rescue StandardError, ScriptError => error
      $stderr.write("[kivrel] the player cannot keep from being throttled: #{error.message}\n")
    end
  end

  # Linux and Windows: the player's window is hidden when the emulator asks.
  module Window
    SUBSYSTEM = 4
    X11 = 2
    SW_HIDE = 0

    class << self
      def hide
        return unless ENV["KIVREL_HIDE_WINDOW"]
        WINDOWS ? hide_windows : hide_x11
      rescue StandardError, ScriptError => error
        $stderr.write("[kivrel] the player's window stays in sight: #{error.message}\n")
      end

      private

      def hide_windows
        f = Kivrel.fiddle
        user = f.dlopen("user32")
        find = f::Function.new(user["FindWindowExA"], [f::TYPE_VOIDP] * 4, f::TYPE_VOIDP)
        owner = f::Function.new(user["GetWindowThreadProcessId"], [f::TYPE_VOIDP, f::TYPE_VOIDP], f::TYPE_INT)
        show = f::Function.new(user["ShowWindow"], [f::TYPE_VOIDP, f::TYPE_INT], f::TYPE_INT)
        pid = f::Pointer.malloc(4)
        window = f::Pointer.new(0)
        loop do
          window = find.call(0, window, "SDL_app", 0)
          break if window.null?
          owner.call(window, pid)
          show.call(window, SW_HIDE) if pid[0, 4].unpack1("L") == Process.pid
        end
      end

      # SDL's own hide waits for an event the player's main thread may take first: withdraw the
      # window through libX11 instead.
      def hide_x11
        f = Kivrel.fiddle
        own = f::Handle::DEFAULT
        window = f::Function.new(own["SDL_GL_GetCurrentWindow"], [], f::TYPE_VOIDP).call
        raise "it has no window" if window.null?
        info = f::Pointer.malloc(128)
        info[0, 128] = "\0" * 128
        f::Function.new(own["SDL_GetVersion"], [f::TYPE_VOIDP], f::TYPE_VOID).call(info)
        got = f::Function.new(own["SDL_GetWindowWMInfo"], [f::TYPE_VOIDP, f::TYPE_VOIDP], f::TYPE_INT)
                         .call(window, info)
        raise "it is not an X11 window" unless got == 1 && info[SUBSYSTEM, 4].unpack1("l") == X11
        display, id = info[8, 16].unpack("QQ")
        x11 = f.dlopen("libX11.so.6")
        screen = f::Function.new(x11["XDefaultScreen"], [f::TYPE_VOIDP], f::TYPE_INT).call(display)
        f::Function.new(x11["XWithdrawWindow"], [f::TYPE_VOIDP, f::TYPE_LONG, f::TYPE_INT], f::TYPE_INT)
         .call(display, id, screen)
        f::Function.new(x11["XFlush"], [f::TYPE_VOIDP], f::TYPE_INT).call(display)
      end
    end
  end
end

if Kivrel::WINDOWS && ENV["KIVREL_ERRORS"]
  $stderr.reopen(ENV["KIVREL_ERRORS"], "a")
  $stderr.sync = true
end

Kivrel.connect
Kivrel::Role.follow(Kivrel.instance_variable_get(:@link)) if Kivrel::MACOS
Kivrel::Throttling.lift if Kivrel::WINDOWS
Kivrel::Window.hide

module Graphics
  KIVREL_UNLIMITED = 1000

  class << self
    alias_method :kivrel_update, :update
    alias_method :kivrel_freeze, :freeze
    alias_method :kivrel_transition, :transition
    alias_method :kivrel_snap_to_bitmap, :snap_to_bitmap
    alias_method :kivrel_frame_rate, :frame_rate
    alias_method :kivrel_set_frame_rate, :frame_rate=

    # mkxp-z draws the frame unpaced; the emulator's next STEP paces it.
    def update
      kivrel_set_frame_rate(KIVREL_UNLIMITED) if kivrel_frame_rate != KIVREL_UNLIMITED
      kivrel_update
      snapshot = Kivrel.frozen? ? nil : kivrel_snap_to_bitmap
      begin
        Kivrel.frame(snapshot)
      ensure
        snapshot.dispose if snapshot && !snapshot.disposed?
      end
    end

    # The rate the game set, told to the emulator; mkxp-z's own stays lifted.
    def frame_rate
      @kivrel_frame_rate
    end

    def frame_rate=(rate)
      @kivrel_frame_rate = rate
    end

    def freeze
      kivrel_freeze
      Kivrel.freeze(kivrel_snap_to_bitmap)
    end

    # A fade from the frozen screen, one picture per STEP.
    def transition(duration = 8, filename = "", vague = 40)
      frozen = Kivrel.thaw
      return kivrel_transition(duration, filename, vague) unless frozen
      screen = kivrel_snap_to_bitmap
      begin
        duration.times do |i|
          picture = Bitmap.new(screen.width, screen.height)
          begin
            picture.blt(0, 0, screen, screen.rect)
            picture.blt(0, 0, frozen, frozen.rect, 255 - 255 * i / duration)
            Kivrel.frame(picture)
          ensure
            picture.dispose
          end
        end
        kivrel_transition(0, filename, vague)
      ensure
        frozen.dispose unless frozen.disposed?
        screen.dispose unless screen.disposed?
      end
    end
  end

  @kivrel_frame_rate = kivrel_frame_rate
end

# mkxp-z would show these in a message box that waits unseen in the hidden player.
module Kernel
  private

  def print(*args)
    $stderr.write("#{args.join}\n")
    nil
  end

  def p(*args)
    args.each { |arg| $stderr.write("#{arg.inspect}\n") }
    args.size <= 1 ? args.first : args
  end
end

# An error escaping the game's scripts ends the player at once, its last line saying why.
if $RGSS_SCRIPTS.is_a?(Array) && !$RGSS_SCRIPTS.empty?
  main = $RGSS_SCRIPTS.find { |script| script[1] == "Main" } || $RGSS_SCRIPTS.last
  main[3] = "begin; " + main[3].to_s + "\n" \
            "rescue Exception => error\n" \
            "  raise if error.is_a?(SystemExit) || error.is_a?(Reset)\n" \
            "  Kivrel.crash(error)\n" \
            "end\n"
end
)RUBY";
}  // namespace

// sizeof TEXT counts the terminating null; subtracting 1 makes the view end at the script's last
// line feed. The view refers to static storage, so it stays valid for the whole run.
const std::string_view SCRIPT(TEXT, sizeof TEXT - 1);

}  // namespace emu_mkxp::bridge
