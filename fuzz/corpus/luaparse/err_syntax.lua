return 1; x = 1
