// The terminal a stream writes to: its width in columns, for views cut to fit it.
#pragma once

// The columns of the terminal on descriptor Fd; when Fd is no terminal, the COLUMNS environment
// variable's value; 0 when neither gives a width (the text is not cut).
int TerminalColumns(int Fd);
