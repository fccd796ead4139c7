// placeholder until the Linux seam lands
