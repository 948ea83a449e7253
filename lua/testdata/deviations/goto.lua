-- goto and labels.
for i = 1, 3 do
  if i == 2 then goto continue end
  print(i)
  ::continue::
end

-- lua5.1 gives:
--   lua5.1: goto.lua:3: '=' expected near 'continue'
