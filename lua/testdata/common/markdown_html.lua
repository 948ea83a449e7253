-- markdown (lua-markdown) turns a document we write into HTML.
package.path = "/usr/share/lua/5.1/?.lua;" .. package.path
local markdown = require("markdown")
local doc = [[
# A title

Some *emphasis*, some **strong** text and `code`.

* first item
* second item with a [link](http://example.com)

1. one
2. two

> a quote

    indented code
    block

Another paragraph with <b>inline html</b> & an ampersand.

Title two
---------
]]
print(markdown(doc))
