source self.zs
