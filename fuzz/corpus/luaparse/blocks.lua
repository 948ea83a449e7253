do while a do repeat if b then elseif c then else end until d end end
