// The configuration editor's exports arrive with the configuration editor; until then it exports nothing.
