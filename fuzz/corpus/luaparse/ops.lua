x = -y ^ 2 .. a .. b + 2 ^ -3 ^ 2 * not c == d or e and f <= g ~= #h % i / j - k
