-- The peer of bench_script_exec on PUC lua5.1: the same commands through
-- io.popen. Usage: lua5.1 exec_peer.lua true N | lua5.1 exec_peer.lua cat FILE N
local mode = arg[1]
local clock = os.clock
if mode == "true" then
  local n = tonumber(arg[2])
  for _ = 1, n do io.popen("true"):read("*a") end
elseif mode == "cat" then
  local n = tonumber(arg[3])
  for _ = 1, n do
    local f = io.popen("cat " .. arg[2])
    local s = f:read("*a")
    f:close()
    assert(#s > 0)
  end
end
