local n = 0
emu.on_frame(function() n = n + 1 gui.text(1, 1, n) end)
for i = 1, 2 do
  local v = memory.read_u8(0x100 + i)
  print(i, v, string.format('%02x', v or 0))
  emu.frameadvance()
end
