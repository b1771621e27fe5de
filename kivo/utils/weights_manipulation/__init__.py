"""Weight transfer between layers: index mappings, kernel mappings and layers made like a source layer."""
