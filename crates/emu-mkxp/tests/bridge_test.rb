# The bridge script against mkxp-z's mocked classes, one player process per case, with this
# script standing for the emulator on the link. Usage: ruby bridge_test.rb BRIDGE_RB
require "socket"
require "tmpdir"

BRIDGE = ARGV.fetch(0)
MOCKS = File.join(__dir__, "fake_player/Player.app/Contents/MacOS/mocks.rb")
TOKEN = "k" * 32
$failures = 0

def check(name, ok, detail = nil)
  return if ok
  $failures += 1
  warn "FAILED: #{name}#{detail ? " (#{detail.inspect})" : ""}"
end

def step(buttons = 0, flags = 0) = [0, flags, buttons].pack("CCv")

# Runs `game` (Ruby code, the Main script) in a player process; yields the emulator's end of the link
# after the token. Answers the player's exit status and standard error.
def player(game, env = {}, scripts: nil)
  Dir.mktmpdir do |dir|
    path = File.join(dir, "k.sock")
    server = UNIXServer.new(path)
    errors = File.join(dir, "errors")
    pid = fork do
      $stderr.reopen(errors, "w")
      $stderr.sync = true
      ENV.update({ "KIVREL_LINK" => path, "KIVREL_TOKEN" => TOKEN }.merge(env))
      load MOCKS
      $RGSS_SCRIPTS = scripts || [[0, "Setup", "", "Graphics.screen = Bitmap.new(8, 4)"], [0, "Main", "", game]]
      load BRIDGE
      loop do
        $RGSS_SCRIPTS.each { |s| eval(s[3], TOPLEVEL_BINDING, s[1]) }
        break
      rescue Reset
        $restarts = ($restarts || 0) + 1
      end
      exit! 0
    end
    link = server.accept
    check("token", link.read(32) == TOKEN)
    yield link if block_given?
    link.close
    _, status = Process.wait2(pid)
    return [status.exitstatus, File.read(errors)]
  end
end

def hello(link)
  magic, version, width, height, rate, pid, n = link.read(18).unpack("a4vvvvVv")
  { magic: magic, version: version, width: width, height: height, rate: rate, pid: pid, folder: link.read(n) }
end

def picture(link, width = 8, height = 4) = link.read(width * height * 4)

# Commands, saves and a kind it does not know.
status, = player("loop { Graphics.update }") do |link|
  h = hello(link)
  check("hello", h[:magic] == "KVRL" && h[:version] == 3 && h[:width] == 8 && h[:height] == 4, h)
  check("first picture", picture(link).bytesize == 128)
  link.write([7, 0, 0, 0].pack("C4"))
  link.write([1, 0, 0, 0].pack("C4"))
  n, m = link.read(8).unpack("VV")
  check("no save block", n == 0xFFFF_FFFF && link.read(m) == "this game has no save states")
  link.write(step)
  check("picture after a skipped kind", picture(link).bytesize == 128)
end
check("closed link ends with 0", status == 0, status)

# A save block that raises, one that answers; buttons reach pressed?.
status, errors = player(<<~GAME) do |link|
  n = 0
  Kivrel.on_save_state { n.zero? ? raise("busy") : "state \#{n}" }
  loop do
    n += 1 if Kivrel.pressed?(:right)
    $stderr.write("x held\\n") if Kivrel.pressed?(:x)
    Graphics.update
  end
GAME
  hello(link)
  picture(link)
  link.write([1, 0, 0, 0].pack("C4"))
  n, m = link.read(8).unpack("VV")
  check("refused", n == 0xFFFF_FFFF && link.read(m) == "busy")
  link.write(step(1 << 4))
  picture(link)
  link.write(step(1 << 10))
  picture(link)
  link.write([1, 0, 0, 0].pack("C4"))
  n = link.read(4).unpack1("V")
  check("state", link.read(n) == "state 1")
end
check("buttons", errors.include?("x held"), errors)

# The game's frame rate, mkxp-z's lifted one, and the save folder in the hello.
player(<<~GAME, { "KIVREL_FAKE_DATA" => "/home/u/.local/share/Quest" }) do |link|
  Graphics.frame_rate = 40
  $stderr.write("rate \#{Graphics.frame_rate}\\n")
  loop do
    Graphics.update
    $stderr.write("mkxp-z \#{Graphics.kivrel_frame_rate}\\n")
  end
GAME
  h = hello(link)
  check("hello rate", h[:rate] == 40, h)
  check("hello folder", h[:folder] == "/home/u/.local/share/Quest", h)
  picture(link)
  link.write(step)
  picture(link)
end.then { |_, errors| check("rates", errors.include?("rate 40") && errors.include?("mkxp-z 1000"), errors) }

# LOAD then a plain STEP restarts the game: no second hello, the load block got the state.
player(<<~GAME) do |link|
  Kivrel.on_load_state { |s| $loaded = s }
  colour = $loaded ? [9, 9, 9, 255] : [1, 1, 1, 255]
  loop do
    Graphics.screen.fill_rect(0, 0, 8, 4, colour)
    Graphics.update
  end
GAME
  hello(link)
  check("before", picture(link).unpack("C4") == [1, 1, 1, 255])
  link.write([2, 0, 0, 0].pack("C4") + [5].pack("V") + "saved")
  link.write(step)
  after = picture(link)
  check("restarted, no hello", after.unpack("C4") == [9, 9, 9, 255], after[0, 8])
  link.write(step(0, 1))  # RESET: the first picture again (the load is kept by the game's own variable)
  check("reset", picture(link).bytesize == 128)
end

# A transition after a freeze: one faded picture per STEP, the first all frozen.
player(<<~GAME) do |link|
  Graphics.screen.fill_rect(0, 0, 8, 4, [200, 0, 0, 255])
  Graphics.update
  Graphics.freeze
  Graphics.screen.fill_rect(0, 0, 8, 4, [0, 0, 200, 255])
  Graphics.update
  Graphics.transition(20)
  $stderr.write("transitions \#{Graphics.transitions.inspect}\\n")
  loop { Graphics.update }
GAME
  hello(link)
  picture(link)
  link.write(step)
  check("frozen while frozen", picture(link).unpack("C4") == [200, 0, 0, 255])
  link.write(step)
  fades = 20.times.map do
    p = picture(link).unpack("C4")
    link.write(step)
    p
  end
  check("first fade shows the frozen screen", fades[0] == [200, 0, 0, 255], fades[0])
  check("fades move to the new screen", fades[19][2] > 150 && fades[19][0] < 50, fades[19])
  check("then the game", picture(link).unpack("C4") == [0, 0, 200, 255])
end.then { |_, errors| check("mkxp-z's transition runs in no time", errors.include?("transitions [0]"), errors) }

# A screen of another size is stretched to the hello's.
player(<<~GAME) do |link|
  Graphics.update
  Graphics.screen = Bitmap.new(16, 8)
  loop { Graphics.update }
GAME
  hello(link)
  picture(link)
  link.write(step)
  check("stretched", picture(link).bytesize == 128)
  link.write(step)
  check("still", picture(link).bytesize == 128)
end

# An uncaught error: the trace oldest first, then the class, message and first entry; status 1.
status, errors = player("Graphics.update\nmissing_thing_of_the_game\n") do |link|
  hello(link)
  picture(link)
  link.write(step)
  link.read(1)
end
lines = errors.lines.map(&:chomp).reject { |l| l.start_with?("[kivrel]") }
check("crash status", status == 1, status)
check("crash line", lines.last&.match?(/\ANameError: undefined local variable or method [`']missing_thing_of_the_game' .* \(Main:2:in [`'].*'\)\z/),
      lines.last)
check("trace first", lines.first&.start_with?("  from "), lines)
status, errors = player("Kivrel.crash(StandardError.new('plain'))")
check("no trace", status == 1 && errors.lines.last == "StandardError: plain ()\n", errors)

# print and p go to standard error; p answers as Ruby's does.
status, errors = player(<<~GAME)
  print "a", 1
  x = p(1, 2)
  y = p(:one)
  z = p
  $stderr.write("got \#{x.inspect} \#{y.inspect} \#{z.inspect}\\n")
GAME
check("print and p", errors.include?("a1\n1\n2\n:one\ngot [1, 2] :one nil\n"), errors)

# The window cannot be hidden here (no SDL): said with the prefix, and the game plays on.
status, errors = player("Graphics.update", { "KIVREL_HIDE_WINDOW" => "1" }) do |link|
  hello(link)
  picture(link)
  link.write(step)
end
check("hide failure", errors.lines.any? { |l| l.start_with?("[kivrel] the player's window stays in sight: ") }, errors)
check("plays on", status == 0, status)

# Reset and SystemExit pass through the wrap of Main.
status, = player("exit 3")
check("exit passes", status == 3, status)

exit($failures.zero? ? 0 : 1)
