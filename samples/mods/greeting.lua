-- The sample mod's one script: it answers a greeting once its package is loaded.
return function(name)
    return string.format("hello %s, from the greeting mod", name)
end
