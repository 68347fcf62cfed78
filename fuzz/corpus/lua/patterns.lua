local s = string.rep('key=value; ', 50)
for k, v in s:gmatch('(%w+)=(%w+)') do local _ = k .. v end
print(s:gsub('%s+', ' '):find('value', 1, true), s:match('^(.-)=(.-);'))
print(table.concat({1, 2, 3}, ','), pcall(error, {}), select('#', nil, nil))
gui.box(0, 0, 10, 10, '#ff000080', 'red')
