-- A seeded, bounded generator of random expressions; each is compiled with
-- loadstring and its value printed (numbers through %.14g, NaN skipped).
local seed = 12345
local function rand(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return math.floor(seed / 65536) % n
end
-- No "..": numbers turn into text differently (see the deviation table).
local binops = {"+", "-", "*", "/", "%", "^", "==", "<", "<=", "and", "or"}
local function expr(depth)
  if depth == 0 or rand(4) == 0 then
    local k = rand(6)
    if k == 0 then return tostring(rand(20) - 5) end
    if k == 1 then return tostring(rand(100)) .. "." .. tostring(rand(100)) end
    if k == 2 then return '"s' .. rand(10) .. '"' end
    if k == 3 then return rand(2) == 0 and "true" or "nil" end
    if k == 4 then return "#\"" .. string.rep("x", rand(5)) .. "\"" end
    return "(" .. tostring(rand(9) + 1) .. ")"
  end
  local r = rand(10)
  if r == 0 then return "-(" .. expr(depth - 1) .. ")" end
  if r == 1 then return "not " .. expr(depth - 1) end
  local op = binops[rand(#binops) + 1]
  return "(" .. expr(depth - 1) .. " " .. op .. " " .. expr(depth - 1) .. ")"
end
local function show(v)
  if type(v) == "number" then
    if v ~= v then return "nan-skipped" end
    if v == 0 then return "0" end  -- the sign of zero is not common ground
    return string.format("%.14g", v)
  end
  return tostring(v)
end
local okCount, errCount = 0, 0
for i = 1, 400 do
  local src = "return " .. expr(4)
  local f = loadstring(src)
  if not f then
    print(i, "no compile")
  else
    local ok, v = pcall(f)
    if ok then
      okCount = okCount + 1
      print(i, show(v))
    else
      errCount = errCount + 1
      print(i, "error")
    end
  end
end
print("ok", okCount, "errors", errCount)
