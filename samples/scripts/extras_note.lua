-- The one script of the sample's downloadable pack.
return "the extras are installed"
