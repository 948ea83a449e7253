-- The peer of bench_script_timers' event delivery on lua5.1: reads the wire
-- events of the file arg[1], one a line, decodes each with dkjson, makes the
-- context and event tables a handler gets (the payload's fields copied into
-- the event), finds the handlers by the event's name and calls them
-- protected, as a run's dispatch does; prints the microseconds of all of it.
local json = require("dkjson")

local handlers = {}
local function on(name, fn)
  handlers[name] = handlers[name] or {}
  table.insert(handlers[name], fn)
end

local n, want = 0, nil
on("com.brindlewharf.terminal.title_changed", function(ctx, ev)
  n = n + 1
  if n == want then return end
end)

local lines = {}
for line in io.lines(arg[1]) do lines[#lines + 1] = line end
want = #lines

local function dispatch(msg)
  if msg.type ~= "session_event" then return end
  local se = msg.payload
  local inner = se.event
  local ev = {source = "session", type = inner.type, session_id = se.session_id}
  local ctx = {session_id = se.session_id}
  local name = inner.type
  local payload = inner.payload
  if type(payload) == "table" then
    ev.payload = payload
    for k, v in pairs(payload) do
      if ev[k] == nil then ev[k] = v end
    end
    if inner.type == "block_event" then
      ev.block_id = payload.block_id
      ctx.block_id = payload.block_id
      name = payload.creator_name .. "." .. payload.name
    end
  end
  local list = handlers[name] or handlers[inner.type]
  if not list then return end
  for _, fn in ipairs(list) do
    local ok, err = pcall(fn, ctx, ev)
    if not ok then error(err) end
  end
end

local t0 = os.clock()
for i = 1, #lines do dispatch(json.decode(lines[i])) end
local t = os.clock() - t0
assert(n == want, "handled " .. n .. " of " .. want)
print(string.format("%.3f", t * 1e6))
