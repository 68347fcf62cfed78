x, y = $kivrel_loaded || [10, 20]
$kivrel_loaded = nil
Graphics.frame_rate = (ENV["KIVREL_FAKE_RATE"] || 40).to_i
Kivrel.on_save_state do
  raise "busy" if ENV["KIVREL_FAKE_BUSY"]
  "#{x},#{y}"
end
Kivrel.on_load_state { |state| $kivrel_loaded = state.split(",").map(&:to_i) }
crash_at = ENV["KIVREL_FAKE_CRASH"]&.to_i
frame = 0
loop do
  x += 1 if Kivrel.pressed?(:right)
  x -= 1 if Kivrel.pressed?(:left)
  y += 1 if Kivrel.pressed?(:down)
  y -= 1 if Kivrel.pressed?(:up)
  x = x.clamp(0, WIDTH - 4)
  y = y.clamp(0, HEIGHT - 4)
  draw(x, y)
  frame += 1
  missing_method_of_the_game if crash_at && frame > crash_at
  Graphics.update
end
