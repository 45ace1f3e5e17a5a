// The application library: entry pieces shared by the executable and its tests.
