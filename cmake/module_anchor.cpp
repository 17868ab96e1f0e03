// The module's code comes from the core library, linked whole; this file only gives the
// module target a source of its own.
