// The GTK and WebKit shell.
