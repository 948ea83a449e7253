-- Output still held when an error ends the program is written first.
print("before error")
io.write("partial")
error("stopped")
