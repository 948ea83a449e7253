-- String building, concatenation and gsub with patterns and callbacks.
local words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"}
local total = 0
for round = 1, 300 do
  local parts = {}
  for i = 1, 400 do
    parts[#parts + 1] = words[(i + round) % #words + 1] .. " " .. i
  end
  local s = table.concat(parts, ", ")
  local upper = s:gsub("%a+", string.upper)
  local swapped = upper:gsub("(%u+) (%d+)", "%2=%1")
  local count = 0
  local digits = swapped:gsub("%d", function(d) count = count + d; return "" end)
  local built = ""
  for i = 1, 200 do built = built .. string.sub(digits, i, i) end
  total = total + #s + #swapped + count + #built + select(2, s:gsub("a", "a"))
end
print(total)
