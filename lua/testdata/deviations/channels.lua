-- A table sent over a channel arrives as a copy.
local c = channel.make(1)
local sent = {"x", {1, 2}}
sent.self = sent
c:send(sent)
local ok, got = c:receive()
print(ok, got ~= sent, got[1], got[2][2], got.self == got)
print(pcall(c.send, c, print))

-- lua5.1 gives:
--   lua5.1: channels.lua:2: attempt to index global 'channel' (a nil value)
--   stack traceback:
--   	channels.lua:2: in main chunk
--   	[C]: ?
