// The message table and its version export arrive with the message library; until then it exports nothing.
