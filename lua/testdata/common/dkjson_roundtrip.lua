-- dkjson (lua-dkjson) round trips a document we write.
package.path = "/usr/share/lua/5.1/?.lua;" .. package.path
local json = require("dkjson")
local doc = {
  name = "jov", version = 3, tags = {"a", "b", "c"}, nested = {deep = {deeper = {true, false}}},
  text = "quote \" backslash \\ newline \n tab \t unicode \226\130\172", empty = {}, count = 0.5,
}
local keys = {}
for k in pairs(doc) do keys[#keys + 1] = k end
table.sort(keys)
local text = json.encode(doc, {keyorder = keys, indent = true})
print(text)
local back, pos, err = json.decode(text)
print(err, back.name, back.version, #back.tags, back.nested.deep.deeper[2], back.text == doc.text, back.count)
print(json.encode({1, 2, 3, {x = 1}}), json.encode("s\"q"), json.encode(json.null))
local bad, _, e = json.decode("{\"a\": [1, 2,, 3]}")
print(bad, e ~= nil)
print(json.decode("[1e3, -0.25, 12345678]")[3])
