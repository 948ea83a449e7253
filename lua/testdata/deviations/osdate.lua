-- %c and %x of this engine; os.execute gives 0 or 1.
print(os.date("!%c", 0), os.date("!%x", 3723), os.date("!%Y-%m-%d %H:%M:%S", 86399))
print(os.execute("exit 3"), os.execute("true"))
local t = os.date("!*t", 86400 * 40)
print(t.yday, t.wday, t.isdst)

-- lua5.1 gives:
--   Thu Jan  1 00:00:00 1970	01/01/70	1970-01-01 23:59:59
--   768	0
--   41	3	false
