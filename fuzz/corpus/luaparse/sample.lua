local a, b = 1, "two" -- comment
local function f(x, ...) return x, ... end
function t.a.b:m(y) self.y = y; return self end
x, y[1], z.w = f(1), {1, 2; k = 3, [4] = 5}, [[long
string]]
for i = 1, 10, 2 do if i > 5 then break elseif i < 2 then goto skip else i = i + 1 end end
for k, v in pairs(t) do print(k .. v) end
while not a and #b >= 2 or -c ~= 3 ^ 2 do a = a - 1 end
repeat local q = (f()) until q == nil
do ::skip:: end
print(0x1F, 1e3, .5, 'a\65\n', ...)
return a % 2 / 3 <= 4
