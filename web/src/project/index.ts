// The project document and everything done to it, free of the page: records, validation,
// migration, set-list modes, backup documents and the editing operations (edit/).

export * from './model';
export * from './modes';
export * from './timing';
export * from './validate';
export * from './migrate';
export * from './backup';
export * from './edit';
