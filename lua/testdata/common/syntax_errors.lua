-- What the compiler says of sources it refuses: the line, what was
-- expected, and the token it stopped at. The chunk name is left out, as the
-- two engines name a string chunk differently.
local cases = {
  -- Blocks left open, at the end of the input and before a later token.
  {"function", "function f()\n  x = 1\n"},
  {"function expr", "local f = function(a, b)\n  return a\n"},
  {"local function", "local function f()\n"},
  {"method", "function t:m()\n\n\n"},
  {"if", "if x then\n  y = 1\n"},
  {"elseif", "if x then\nelseif y then\n"},
  {"else", "if x then\nelse\n  z()\n"},
  {"while", "while true do\n"},
  {"numeric for", "for i = 1, 2 do\n"},
  {"generic for", "for k, v in pairs(t) do\n"},
  {"repeat", "repeat\n  x = 1\n"},
  {"do", "do\n"},
  {"nested", "function f()\n  if x then\n    y()\n  end\n\nlocal z = 1\n"},
  {"same line", "function f() x = 1"},
  {"closed too often", "function f()\nend\nend\n"},
  {"stray until", "x = 1\nuntil x\n"},
  {"stray else", "else"},
  {"statement after return", "function f()\n  return 1\n  x = 2\nend\n"},
  {"after return at top", "return 1; x = 1"},
  -- Strings and comments left open.
  {"single quote", "x = 'abc"},
  {"single quote, line break", "x = 'abc\ny = 1"},
  {"double quote", 'x = "abc'},
  {"double quote, line break", 'local s = "abc\n"'},
  {"escape at the end", "x = 'a\\"},
  {"long string", "x = [[abc\n\n"},
  {"long string level 2", "x = [==[abc]=]\n"},
  {"long comment", "--[[ never\nclosed\n"},
  {"long comment level 1", "--[=[ never ]]"},
  {"bad long bracket", "x = [=x"},
  {"line comment, not long", "--[=x\nreturn 1"},
  -- Brackets left open.
  {"call", "x = f(1, 2"},
  {"call over lines", "f(\n1,\n2\n"},
  {"parenthesis", "x = (1 + 2"},
  {"parenthesis over lines", "x = (\n1 + 2\n"},
  {"index", "x = t[1"},
  {"table", "x = {1, 2"},
  {"table over lines", "local t = {\n a = 1,\n b = 2\n\n"},
  {"table, two values", "x = {1 2}"},
  {"table key", "x = {[1] 2}"},
  {"parameters", "function f(a, b\n"},
  -- Missing words and symbols.
  {"then", "if x y = 1 end"},
  {"then over lines", "if x\n  y = 1\nend"},
  {"do after while", "while x y() end"},
  {"do after for", "for i = 1, 2 y() end"},
  {"= or in", "for i 1, 2 do end"},
  {"in", "for a, b = 1, 2 do end"},
  {"comma in for", "for i = 1 do end"},
  {"=", "x"},
  {"= after field", "x.y"},
  {"= in a list", "a, b"},
  {"name after local", "local = 1"},
  {"name after function", "function () end"},
  {"name after dot", "x = a.1"},
  {"parameter", "function f(1) end"},
  {"( after function name", "function a.b:c.d() end"},
  {"function arguments", "x = a:b.c()"},
  {"arguments at the end", "x = f:g"},
  -- Unexpected symbols.
  {"assignment to a call", "f() = 1"},
  {"assignment to parentheses", "(x) = 1"},
  {"double =", "x = = 1"},
  {"operand", "x = 1 +"},
  {"not", "x = not"},
  {"unary at the end", "x = #"},
  {"number", "local x 1"},
  {"table separator", "x = {,}"},
  {"trailing comma", "f(1,)"},
  {"tilde", "x = ~1"},
  {"bang", "x = !"},
  {"dollar", "x = 1 $ 2"},
  {"string after expression", "x = 1 'a'"},
  {"long string after expression", "x = 1 [==[\nab]==]"},
  {"control byte", "x = 1 + \1"},
  {"malformed number", "x = 1e+"},
  {"malformed hex", "x = 0x"},
  {"malformed dots", "x = 3..2"},
  -- Mid-file and at the end.
  {"mid-file", "x = 1\ny = 2\nz = = 3\nw = 4\n"},
  {"at the end, last line", "x = 1\ny = (2\n"},
  {"at the end, after blank lines", "x = {\n\n\n\n"},
  {"crlf lines", "x = 1\r\ny = (\r\n2\r\n"},
}

for _, c in ipairs(cases) do
  local f, err = loadstring(c[2], "init.lua")
  if f then
    print(c[1], "accepted")
  else
    local line, message = err:match("^.-:(%d+): (.*)$")
    print(c[1], line, message)
  end
end
