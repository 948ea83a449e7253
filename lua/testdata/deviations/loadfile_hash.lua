-- loadfile keeps a first "#" line (and fails), dofile skips it.
print(loadfile("hashline.data"))
print(dofile("hashline.data"))

-- lua5.1 gives:
--   function: 0x...
--   7
