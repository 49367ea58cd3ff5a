-- Turns a manual written in markdown (docs/*.md) into a manual page: the
-- title line "# name(section)" is dropped (the page header carries it), the
-- other headings move up one level with the section names in capitals, and
-- the dash of the NAME line becomes the plain "-" that whatis expects.
local in_name = false

function Header(h)
  if h.level == 1 then
    return {}
  end
  h.level = h.level - 1
  if h.level == 1 then
    local text = pandoc.utils.stringify(h.content):upper()
    in_name = (text == "NAME")
    h.content = {pandoc.Str(text)}
  end
  return h
end

function Para(p)
  if not in_name then
    return nil
  end
  in_name = false
  return pandoc.Para(p.content:walk({
    Str = function(s)
      if s.text == "—" or s.text == "–" then
        return pandoc.Str("-")
      end
    end
  }))
end
