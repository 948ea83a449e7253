-- table.insert, table.remove and table.sort, with and without a comparator.
local seed = 42
local function rand(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n
end
local checksum = 0
for round = 1, 8 do
  local t = {}
  for i = 1, 20000 do table.insert(t, rand(1000000)) end
  for i = 1, 200 do table.insert(t, 1 + rand(#t), rand(1000000)) end
  for i = 1, 100 do table.remove(t, 1 + rand(#t)) end
  table.sort(t)
  for i = 2, #t do assert(t[i - 1] <= t[i]) end
  table.sort(t, function(a, b) return a > b end)
  local names = {}
  for i = 1, 5000 do names[i] = "k" .. t[i] end
  table.sort(names)
  checksum = (checksum + t[1] + t[#t] + #t + #names[1] + #names[#names]) % 1000000007
end
print(checksum)
