-- string.format's own formatter.
print(string.format("%d %d", 1))
print(string.format("%x %X %#x %b %5.1f|%-6g|", -255, 255, 255, 5, 1/0, 0/0))
print(string.format("%g %g %g %g", 0.1 + 0.2, 1e6, 100000, 1e-5))
print(string.format("%q", "a\n\"b\"\1"))
print(string.format("%c%c", 233, 0x1F600))
print(string.format("%5s|%.2s|", "é", "héllo"))
print(string.format("%U %z", 0x41, 1))
print(string.format("%"))
print(string.format("%s", nil), string.format("%d", "12"))

-- lua5.1 gives:
--   lua5.1: format_dialect.lua:2: bad argument #3 to 'format' (no value)
--   stack traceback:
--   	[C]: in function 'format'
--   	format_dialect.lua:2: in main chunk
--   	[C]: ?
