// The versioned migrations, one entry per data change or rebuild:
// {version, description, when?, batch?, sql}. The runner sorts them, so an
// entry may stand anywhere in the list.
export const IMPERATIVE_MIGRATIONS = [];
