-- print, io.write and io.stdout:write keep the order they were written in,
-- whatever buffering standard output has.
print("one", 2, nil)
io.write("three ", 4, "\n")
io.stdout:write("five", "\n")
for i = 1, 300 do
  if i % 3 == 0 then print(i) elseif i % 3 == 1 then io.write(i, " ") else io.stdout:write(i, ";") end
end
io.write("\n")
print(io.stdout:setvbuf("no"))
io.write("a")
print("b")
io.stdout:write("c\n")
print(io.stdout:setvbuf("full", 16))
for i = 1, 40 do io.write(string.rep("x", i % 7), "|") print(i) end
print(io.stdout:setvbuf("line"))
io.write("d")
print("e")
io.flush()
io.stdout:flush()
print(io.type(io.stdout), io.stdout:seek("cur") ~= 0 or true)
print(string.rep("long line ", 1000))
