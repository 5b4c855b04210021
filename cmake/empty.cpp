// Hosts the test executables' precompiled headers; GoogleTest's main is its main.
