function t.a.b:m(a, b, ...) local function f() return f end return self end local f = function() end
