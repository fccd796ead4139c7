// The command-line value parsers.
