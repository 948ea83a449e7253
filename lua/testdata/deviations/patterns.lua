-- [%a-z] is a range between a class and a letter, which matches nothing;
-- gmatch finds its matches (and its errors) when it is called.
print(string.find("az", "[%a-z]"))
print(pcall(string.gmatch, "x", "("))
print(pcall(string.find, string.rep("a", 1000000), "a*"))

-- lua5.1 gives:
--   1	1
--   true	function: 0x...
--   true	1	1000000
