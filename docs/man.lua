-- Turns a manual written in markdown (docs/*.md) into a manual page:
-- - the title line "# ..." is dropped (the page header carries the title);
-- - the other headings move up one level, section names in capitals;
-- - the dash of the NAME line becomes the plain "-" that whatis expects, and
--   a document without a Name section gets one from the metadata field
--   `whatis` ("page - what it is"), its opening text a DESCRIPTION heading;
-- - tables become lists of terms (first cell) and their descriptions (the
--   other cells, named by their column when there are several), which man
--   can fold to any width.

local function promote(h)
  h.level = h.level - 1
  if h.level == 1 then
    h.content = {pandoc.Str(pandoc.utils.stringify(h.content):upper())}
  end
  return h
end

local function plain_dashes(block)
  return pandoc.walk_block(block, {
    Str = function(s)
      if s.text == "—" or s.text == "–" then
        return pandoc.Str("-")
      end
    end
  })
end

local function table_to_terms(tbl)
  local simple = pandoc.utils.to_simple_table(tbl)
  local items = {}
  for _, row in ipairs(simple.rows) do
    local term = pandoc.utils.blocks_to_inlines(row[1])
    local desc = {}
    for col = 2, #row do
      local cell = row[col]
      if #simple.rows[1] > 2 and #simple.headers >= col then
        local name = pandoc.utils.stringify(simple.headers[col])
        local inlines = pandoc.utils.blocks_to_inlines(cell)
        table.insert(inlines, 1, pandoc.Emph({pandoc.Str(name .. ":")}))
        table.insert(inlines, 2, pandoc.Space())
        table.insert(desc, pandoc.Para(inlines))
      else
        for _, b in ipairs(cell) do
          table.insert(desc, b)
        end
      end
    end
    table.insert(items, {term, {desc}})
  end
  return pandoc.DefinitionList(items)
end

function Pandoc(doc)
  local out = pandoc.List()
  local has_name = false
  local in_name = false
  for _, b in ipairs(doc.blocks) do
    if b.t == "Header" then
      if b.level > 1 then
        b = promote(b)
        in_name = b.level == 1 and pandoc.utils.stringify(b.content) == "NAME"
        has_name = has_name or in_name
        out:insert(b)
      end
    elseif b.t == "Table" then
      out:insert(table_to_terms(b))
    elseif in_name and b.t == "Para" then
      out:insert(plain_dashes(b))
      in_name = false
    else
      out:insert(b)
    end
  end
  if not has_name and doc.meta.whatis then
    local head = {pandoc.Header(1, {pandoc.Str("NAME")}),
                  pandoc.Para({pandoc.Str(pandoc.utils.stringify(doc.meta.whatis))})}
    if #out > 0 and out[1].t ~= "Header" then
      table.insert(head, pandoc.Header(1, {pandoc.Str("DESCRIPTION")}))
    end
    for i, b in ipairs(head) do
      out:insert(i, b)
    end
  end
  doc.blocks = out
  return doc
end
