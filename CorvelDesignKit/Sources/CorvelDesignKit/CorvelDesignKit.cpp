// The design kit library: colours, tokens, presets and the shared widgets.
