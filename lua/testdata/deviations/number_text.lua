-- Integral numbers print all their digits; 5.1 prints %.14g.
print(1e15, 2^53, -2^63, 1e100, 0.1)

-- lua5.1 gives:
--   1e+15	9.007199254741e+15	-9.2233720368548e+18	1e+100	0.1
