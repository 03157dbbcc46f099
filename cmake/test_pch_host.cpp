// Compiles the test programs' precompiled header (GoogleTest, GoogleMock) once; every test
// program reuses it. The program itself runs no test.
