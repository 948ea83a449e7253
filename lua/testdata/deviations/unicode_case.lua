-- upper and lower map Unicode letters; bytes that are not UTF-8 become U+FFFD.
print(string.upper("héllo wörld"), string.lower("ÀÉÎ"), #string.upper("\255"))

-- lua5.1 gives:
--   HéLLO WöRLD	ÀÉÎ	1
