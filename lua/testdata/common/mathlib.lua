-- math library, printed with %.14g where the result may be fractional
local function f(x) return string.format("%.14g", x) end
print(math.floor(3.7), math.ceil(3.2), math.floor(-3.5), math.ceil(-3.5))
print(math.abs(-4), math.max(1, 5, 3), math.min(4, 2, 8))
print(f(math.sqrt(2)), f(math.sin(1)), f(math.cos(1)), f(math.tan(1)))
print(f(math.exp(1)), f(math.log(10)), f(math.pi))
print(math.fmod(7, 3), math.fmod(-7, 3), math.mod and "" or "", 7 % 3, -7 % 3)
print(math.modf(3.25))
print(math.frexp(8), math.ldexp(0.5, 4))
print(math.pow(2, 10), 2 ^ 10, f(math.deg(math.pi)), f(math.rad(180)))
print(math.huge > 1e308, -math.huge < -1e308)
print(f(math.atan2(1, 1)), f(math.asin(1)), f(math.acos(0)), f(math.atan(1)))
print(f(math.sinh(1)), f(math.cosh(1)), f(math.tanh(1)))
print(10 / 4, 2 ^ 0.5 > 1.41)
