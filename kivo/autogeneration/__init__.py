"""Search-space autogeneration: the transform driver (`kivo.autogeneration.reshaper`)."""
