// The unit that compiles the libraries' shared precompiled header; it has
// no code of its own.
