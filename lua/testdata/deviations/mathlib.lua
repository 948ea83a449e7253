-- math.mod is Lua's %, log10 is ln(x) times 1/ln(10), random is PCG-DXSM.
print(math.mod(-1, 3), math.fmod(-1, 3), math.log10(1000))
math.randomseed(42)
print(math.random(1, 100), math.random(1, 100), string.format("%.6f", math.random()))

-- lua5.1 gives:
--   -1	-1	3
--   4	33	0.690636
