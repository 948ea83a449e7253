t = {1, 2; a = 3, [f()] = 4, {}, function(...) return ... end,}
