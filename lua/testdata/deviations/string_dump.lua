print(pcall(string.dump, print))

-- lua5.1 gives:
--   false	unable to dump given function
