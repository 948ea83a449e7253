-- Output still held when os.exit ends the program is written first.
print("before exit")
io.write("no line feed")
os.exit(3)
