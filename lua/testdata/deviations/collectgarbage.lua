-- collectgarbage returns nothing, whatever the option; __gc is never called.
print(collectgarbage("count"))
setmetatable({}, {__gc = function() print("gc") end})
collectgarbage()
print("end")

-- lua5.1 gives:
--   27.880859375
--   end
