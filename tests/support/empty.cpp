// Keeps the support library non-empty before the first fake server lands.
