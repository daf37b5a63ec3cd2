/*
 * Converts digits to numbers in one checked pass, and numbers to digits from the last one
 * backwards.
 */
#include "digits.h"

const char *decimalproblem(const char *s, std::size_t n, unsigned long long max, unsigned long long &value)
{
	unsigned long long v = 0;
	bool over = false;
	for (std::size_t i = 0; i < n; ++i) {
		auto d = static_cast<unsigned>(static_cast<signed char>(s[i]) - '0');
		if (d > 9)
			return notanumber;
		// With max 255 and v 25, digit 6 is over, since (255 - 6) / 10 is 24; digit 5 passes.
		over = over || v > (max - d) / 10;
		// The scan goes on after an overflow, so a later non-digit still gives notanumber.
		if (!over)
			v = v * 10 + d;
	}
	if (over)
		return outofrange;
	value = v;
	return nullptr;
}

int isdigitstr(const char *str)
{
	std::size_t n = 0;
	while (str[n] != '\0')
		++n;
	unsigned long long ignored;
	return decimalproblem(str, n, ~0ull, ignored) != notanumber;
}

const char *decimal(unsigned long long n, char (&buf)[24])
{
	char *p = buf + sizeof buf;
	*--p = '\0';
	do
		*--p = static_cast<char>('0' + n % 10);
	while ((n /= 10) != 0);
	return p;
}
